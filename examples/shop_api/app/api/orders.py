from fastapi import APIRouter, Depends, HTTPException

from app.core.security import get_current_user
from app.models.schemas import OrderIn, OrderOut
from app.services.orders import OrderService, get_order_service

router = APIRouter(prefix="/orders", tags=["orders"])


@router.post("/", response_model=OrderOut)
async def create_order(order: OrderIn, service: OrderService = Depends(get_order_service),
                       user=Depends(get_current_user)):
    """Place an order for the signed-in user."""
    created = service.create_order(order.item, order.quantity)
    return OrderOut(**created)


@router.get("/{order_id}", response_model=OrderOut)
async def get_order(order_id: int, service: OrderService = Depends(get_order_service)):
    order = service.get_order(order_id)
    if order is None:
        raise HTTPException(status_code=404)
    return OrderOut(**order)
