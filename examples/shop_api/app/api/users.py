from fastapi import APIRouter, Depends

from app.core.security import get_current_user
from app.models.schemas import UserOut

router = APIRouter(prefix="/users", tags=["users"])


@router.get("/me", response_model=UserOut)
async def read_me(user=Depends(get_current_user)):
    """Return the signed-in user."""
    return UserOut(id=user["id"], email="me@example.com")
